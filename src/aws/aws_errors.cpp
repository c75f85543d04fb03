#include "aws/aws_errors.h"
